// The scan paths this machine can run: the plain one first, then each vector
// path it has. A test of a scan runs them all, so that a path the package
// takes elsewhere (SSE2 on a processor without AVX2) is tested here too.
#pragma once

#include <vector>

#include "intake/vector_path.hpp"

inline std::vector<intake::VectorPath> available_vector_paths() {
    std::vector<intake::VectorPath> paths;
    for (const auto path : {intake::VectorPath::scalar, intake::VectorPath::sse2, intake::VectorPath::avx2}) {
        if (intake::vector_path_available(path)) paths.push_back(path);
    }
    return paths;
}

// A small fixed-seed generator for the differential tests' inputs.
struct TestRandom {
    unsigned long long state;
    unsigned below(unsigned bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};
