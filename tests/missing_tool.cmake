# Stands in for a test whose tool is not installed: it fails, and says what to
# install, so that a missing tool is never reported as a passing test.
# cmake "-DREASON=..." -P missing_tool.cmake
message(FATAL_ERROR "${REASON}")
