# Warning flags for every target, in each compiler's own spelling. MSVC also reads sources as
# UTF-8 (/utf-8), as GCC and Clang do: some tests spell file names in u8"" literals.
if(MSVC)
  add_compile_options(/W4 /permissive- /utf-8)
else()
  add_compile_options(-Wall -Wextra -Wpedantic)
endif()
