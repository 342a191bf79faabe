// Which vector instructions a scan may use. The package is built for any
// x86-64, where SSE2 is always there and AVX2 is found at run time; the
// scans take the best path by default, and the tests run every path the
// machine has against the plain one.
#pragma once

namespace intake {

enum class VectorPath { scalar, sse2, avx2 };

// Whether this machine and this build can run the path.
inline bool vector_path_available(VectorPath path) {
    switch (path) {
        case VectorPath::scalar: return true;
        case VectorPath::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case VectorPath::avx2:
#if defined(__x86_64__)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

inline VectorPath best_vector_path() {
    if (vector_path_available(VectorPath::avx2)) return VectorPath::avx2;
    if (vector_path_available(VectorPath::sse2)) return VectorPath::sse2;
    return VectorPath::scalar;
}

inline const char* vector_path_name(VectorPath path) {
    switch (path) {
        case VectorPath::scalar: return "scalar";
        case VectorPath::sse2: return "sse2";
        case VectorPath::avx2: return "avx2";
    }
    return "?";
}

}  // namespace intake
