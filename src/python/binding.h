// The thin layer between CPython/NumPy and the core, one header for the class
// and function files: exceptions (binding_errors.h), argument parsing and
// conversion (binding_args.h), NumPy arrays and their holds (binding_arrays.h),
// our objects and heap types (binding_types.h), and the interpreter lock,
// signal checks and latency timing (binding_gil.h).
#pragma once

#include "python/binding_errors.h"
#include "python/binding_args.h"
#include "python/binding_arrays.h"
#include "python/binding_types.h"
#include "python/binding_gil.h"
