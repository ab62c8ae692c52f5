#pragma once

// QN_CLONES builds a function twice on x86-64 with GCC: for the baseline and
// for processors with AVX2, BMI and FMA (x86-64-v3), picked when the module
// loads, and flattens what it calls into both. Under -ffp-contract=off the
// arithmetic is the same IEEE 754 operations either way; the wider ISA only
// saves instructions. GCC takes a function built this way for one that
// throws nothing, so an exception leaving it ends the process: such
// functions must not throw.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define QN_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define QN_CLONES
#endif
