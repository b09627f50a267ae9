# Shared by the image checks: IMAGE against its size budget, when one is given. LARGEST holds
# its whole size; OWN_LARGEST, with BASELINE, holds its own bytes: its size less that of the
# BASELINE program (built alike: what the C and C++ libraries cost any program) taken
# BASELINES times (1 unless given; a launcher with an installer appended carries two images).
function(check_budget out)
  file(SIZE ${IMAGE} size)
  set(found "")
  if(DEFINED LARGEST AND size GREATER LARGEST)
    string(APPEND found "${size} bytes, more than its budget of ${LARGEST}\n")
  endif()
  if(DEFINED OWN_LARGEST)
    if(NOT DEFINED BASELINES)
      set(BASELINES 1)
    endif()
    file(SIZE ${BASELINE} baseline)
    math(EXPR own "${size} - ${BASELINES} * ${baseline}")
    if(own GREATER OWN_LARGEST)
      string(APPEND found "${own} bytes of its own above ${BASELINES} x ${baseline} bytes of "
                          "${BASELINE}, more than its budget of ${OWN_LARGEST}\n")
    endif()
  endif()
  set(${out} "${${out}}${found}" PARENT_SCOPE)
endfunction()
