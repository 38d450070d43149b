// The one way a loader or graph ends the process on a fatal condition: the
// diagnostics already written are flushed, then the process exits with
// status 1 without running destructors (models and backends go with it).
#pragma once

[[noreturn]] void engine_fatal_exit();
