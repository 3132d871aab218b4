# The kernel text, embedded into the library at build time.
set(velmor_kernels_cu ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/velmor_cuda_kernels.cu)
set(velmor_kernels_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/velmor_cuda_kernels_text.cpp)
add_custom_command(
  OUTPUT ${velmor_kernels_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${velmor_kernels_cu} -DOUT=${velmor_kernels_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/embed_kernels.cmake
  DEPENDS ${velmor_kernels_cu} ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/embed_kernels.cmake
  COMMENT "Embedding the GPU kernel text")
target_sources(velmor_gpu PRIVATE ${velmor_kernels_cpp})

# Test-only stand-ins for a GPU: never installed, never in the wheel.
if(VELMOR_BUILD_TESTS)
  set(velmor_fake_gpu_srcs ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/testing/host_kernels.cpp
                           ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/testing/fake_driver.cpp)
  add_library(velmor_gpu_testing STATIC ${velmor_fake_gpu_srcs}
              ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/testing/fake_nvrtc.cpp)
  target_link_libraries(velmor_gpu_testing PUBLIC velmor_gpu)
  file(GLOB gpu_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/*.test.cpp)
  foreach(t ${gpu_tests})
    get_filename_component(stem ${t} NAME)
    string(REPLACE ".test.cpp" "" stem ${stem})
    target_link_libraries(test_${stem} PRIVATE velmor_gpu_testing)
    # Scripts are written as designated initializers that leave the rest default.
    target_compile_options(test_${stem} PRIVATE -Wno-missing-field-initializers)
  endforeach()

  # The fake driver as a library that the loader finds under the driver's
  # name, for Python tests run with LD_LIBRARY_PATH pointing at it.
  add_library(velmor_fake_libcuda SHARED ${velmor_fake_gpu_srcs}
              ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/testing/fake_libcuda.cpp)
  target_link_libraries(velmor_fake_libcuda PRIVATE velmor_gpu)
  set_target_properties(velmor_fake_libcuda PROPERTIES
    OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1 NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_cuda)
  target_link_options(velmor_fake_libcuda PRIVATE -Wl,-soname,libcuda.so.1)

  # Two broken drivers for the loader's entry-point checks: one without
  # cuMemHostAlloc, one whose cuMemHostAlloc resolves to a null address.
  foreach(variant absent null)
    string(TOUPPER ${variant} upper)
    add_library(velmor_fake_libcuda_${variant} SHARED ${velmor_fake_gpu_srcs}
                ${CMAKE_CURRENT_SOURCE_DIR}/src/gpu/testing/fake_libcuda.cpp)
    target_link_libraries(velmor_fake_libcuda_${variant} PRIVATE velmor_gpu)
    target_compile_definitions(velmor_fake_libcuda_${variant} PRIVATE VELMOR_FAKE_CUDA_HOST_ALLOC_${upper})
    set_target_properties(velmor_fake_libcuda_${variant} PROPERTIES
      OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1 NO_SONAME ON
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_cuda_host_alloc_${variant})
    target_link_options(velmor_fake_libcuda_${variant} PRIVATE -Wl,-soname,libcuda.so.1)
  endforeach()
endif()
