// Small file helpers for the tests.
#pragma once

#include <string>

// The whole file as bytes; empty when it cannot be read.
std::string read_file_bytes(const std::string& path);
