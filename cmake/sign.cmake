# Signs a Windows program with osslsigncode (Authenticode), the way the shipped launcher is
# signed; the signed copy appears only when signing succeeded.
#   cmake -DSIGNER=osslsigncode -DCERT=cert.pem -DKEY=key.pem -DNAME=description
#         [-DTIMESTAMP=url] -DIN=program.exe -DOUT=signed.exe -P sign.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE ${OUT} ${OUT}.part)
set(timestamp "")
if(TIMESTAMP)
  set(timestamp -t ${TIMESTAMP})
endif()
execute_process(
  COMMAND ${SIGNER} sign -certs ${CERT} -key ${KEY} -n ${NAME} ${timestamp} -in ${IN}
          -out ${OUT}.part
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "signing ${IN} with ${CERT} failed: ${output}")
endif()
file(RENAME ${OUT}.part ${OUT})
