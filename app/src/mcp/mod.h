#pragma once
#include "app.h"

namespace larkostra::mcp {

// Serves the assistant over standard input and output until the input ends, then
// asks the application to exit with status 0.
void serve_stdio(App& app);

}  // namespace larkostra::mcp
