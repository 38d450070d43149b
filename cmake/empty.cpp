// Keeps every library target non-empty while its modules are being written.
