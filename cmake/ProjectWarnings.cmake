# Warnings are errors for the project's own code.
function(pcx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wpedantic -Werror)
endfunction()
