// Quorvel: the mark of the library's public API.
//
// The shared library is built with hidden visibility, so that only what is
// marked QUORVEL_API is exported: the classes and functions of the public
// headers. Internals (namespace detail) stay inside the library, and so do the
// members of an exported class marked QUORVEL_INTERNAL (the library's own
// plumbing, which no application calls). For a static library the marks change
// nothing. On Windows a static build defines QUORVEL_STATIC, and the library's
// own build QUORVEL_BUILDING_LIBRARY.
#pragma once

#if defined(_WIN32) && !defined(QUORVEL_STATIC)
#if defined(QUORVEL_BUILDING_LIBRARY)
#define QUORVEL_API __declspec(dllexport)
#else
#define QUORVEL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QUORVEL_INTERNAL __attribute__((visibility("hidden")))
#else
#define QUORVEL_INTERNAL
#endif
