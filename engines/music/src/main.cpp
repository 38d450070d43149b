// larkostra-music: reads one JSON request line from standard input, answers
// with JSON event lines on standard output and ends with the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"

int main() {
    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    const int status = run(line);
    std::fflush(stdout);
    // Nothing is torn down: the models and backends go with the process.
    std::_Exit(status);
}
