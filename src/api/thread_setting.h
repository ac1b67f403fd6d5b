#pragma once
// How many threads the batch queries use: the host's choice (setThreads), or
// the cores available to the process. Process-wide, as a host expects of a
// library setting; read once per call.
namespace nexolt::api {

int workerThreads();

// n > 0 fixes the count, n <= 0 returns to the default; returns the count in effect.
int setWorkerThreads(int n);

}  // namespace nexolt::api
