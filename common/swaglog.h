#pragma once

// Structured logging to the system's log collector.
//
// Every record is one JSON object
//   {"created": <epoch seconds>, "ctx": {...}, "filename": ..., "funcname": ...,
//    "levelnum": <level>, "lineno": <line>, "msg": <formatted message>}
// sent as one ZeroMQ message (a level byte, then the JSON text) on a PUSH socket connected
// to "ipc:///tmp/logmessage". Sending never waits: a record the socket cannot queue is
// dropped. Records at or above the echo level (30, or LOGPRINT = "debug" / "info" /
// "warning") are also printed to standard output as "<filename>: <msg>".
//
// The context object "ctx" carries "daemon" (MANAGER_DAEMON, when set), "device", "dirty"
// (CLEAN absent), "dongle_id" (DONGLE_ID, when set) and "version". The environment is read
// once, at the first record of the process.
//
// The environment variable GAZERD_LOG_ENDPOINT, when set before the process starts, replaces
// the collector endpoint (tests use it to reach a collector of their own).
//
// Any thread may log; one process-wide lock serialises records. A child made by fork()
// without exec must not share its parent's socket: there records are only echoed.

#define CLOUDLOG_DEBUG 10
#define CLOUDLOG_INFO 20
#define CLOUDLOG_WARNING 30
#define CLOUDLOG_ERROR 40

// Formats and emits one record. `filename` is the caller's source path relative to the
// source tree, `lineno` and `func` the caller's line and function. A format that yields the
// empty string emits nothing. Never reports a failure.
void cloudlog_e(int levelnum, const char* filename, int lineno, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// `path` with the source tree's directory taken off its front, when it starts with it.
constexpr const char* cloudlog_source_path(const char* path, const char* tree) {
  const char* p = path;
  while (*tree != '\0') {
    if (*p != *tree) return path;
    p++;
    tree++;
  }
  return p;
}

#ifndef GAZERD_SOURCE_TREE
#define GAZERD_SOURCE_TREE ""
#endif

#define cloudlog(lvl, fmt, ...) \
  cloudlog_e(lvl, cloudlog_source_path(__FILE__, GAZERD_SOURCE_TREE), __LINE__, __func__, fmt, ##__VA_ARGS__)

#define LOGD(fmt, ...) cloudlog(CLOUDLOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOG(fmt, ...) cloudlog(CLOUDLOG_INFO, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) cloudlog(CLOUDLOG_WARNING, fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) cloudlog(CLOUDLOG_ERROR, fmt, ##__VA_ARGS__)
