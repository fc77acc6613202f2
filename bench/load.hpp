// The benchmarks' inputs: raw little-endian arrays written by bench.py.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

template <class T = double>
std::vector<T> load(const std::string& path) {
    std::vector<T> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        exit(2);
    }
    T x;
    while (fread(&x, sizeof x, 1, f) == 1) out.push_back(x);
    fclose(f);
    return out;
}
