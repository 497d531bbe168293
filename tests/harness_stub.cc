// Keeps the harness library non-empty before its first sources land.
