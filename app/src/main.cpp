#include "startup.h"

#include <cstdlib>

int main(int argc, char** argv) { std::exit(larkostra::start_app(argc, argv)); }
