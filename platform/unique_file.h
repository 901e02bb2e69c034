// The one owner of a C stream.
#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// An open std::FILE, closed when its owner goes; empty when fopen failed.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
