/*
 * Copies a file's raw bytes into a string through a stream.
 */
#include "test_files.h"

#include <fstream>
#include <sstream>

std::string read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
