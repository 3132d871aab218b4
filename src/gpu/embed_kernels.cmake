# Writes the kernel text into a C++ source as one byte array with CRLF line
# ends, so the shipped text does not depend on how the checkout stores lines.
# Usage: cmake -DIN=<kernels.cu> -DOUT=<generated.cpp> -P embed_kernels.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
set(body "")
set(count 0)
set(i 0)
while(i LESS n)
  string(SUBSTRING "${hex}" ${i} 2 byte)
  if(byte STREQUAL "0d")
    # dropped: every line end is written as CR LF below
  elseif(byte STREQUAL "0a")
    string(APPEND body "0x0d,0x0a,")
    math(EXPR count "${count} + 2")
  else()
    string(APPEND body "0x${byte},")
    math(EXPR count "${count} + 1")
  endif()
  math(EXPR i "${i} + 2")
endwhile()
file(WRITE "${OUT}.tmp"
"// Generated from velmor_cuda_kernels.cu; do not edit.\n#include <cstddef>\nnamespace velmor::gpu {\n"
"extern const char kVelmorCudaKernelsText[];\nextern const size_t kVelmorCudaKernelsTextSize;\n"
"alignas(8) const char kVelmorCudaKernelsText[] = {${body}0};\n"
"const size_t kVelmorCudaKernelsTextSize = ${count};\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
