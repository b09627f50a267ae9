# Shared by the image checks: IMAGE against its size budget LARGEST, when one is given.
function(check_budget out)
  if(DEFINED LARGEST)
    file(SIZE ${IMAGE} size)
    if(size GREATER LARGEST)
      set(${out} "${${out}}${size} bytes, more than its budget of ${LARGEST}\n"
          PARENT_SCOPE)
    endif()
  endif()
endfunction()
