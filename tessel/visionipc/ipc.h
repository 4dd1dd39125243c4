#pragma once

// One message, optionally carrying open descriptors, between two processes over a Unix-domain
// sequenced-packet socket: every call moves exactly one message. Stateless; the transport
// knows nothing of what it carries. Paths longer than 107 characters are cut to 107.

#include <sys/types.h>

#include <cstddef>

// A socket connected to path, or -1 (errno as left by connect). With nonblocking the socket
// is non-blocking, and so is the connect itself: a listener whose backlog is full (a server
// that does not accept) fails it at once with EAGAIN instead of holding the caller.
int ipc_connect(const char* socket_path, bool nonblocking = false);

// A socket listening at path (a stale socket file is removed first). Failures abort.
int ipc_bind(const char* socket_path);

// send: sends buf_size bytes of buf and num_fds descriptors of fds; returns the bytes sent or
// -1. A peer that has gone away makes it fail with EPIPE, never a signal.
// receive: receives one message of at most buf_size bytes into buf and at most num_fds
// descriptors into fds (null when none are expected; out_num_fds must be given whenever fds
// is), storing their count in *out_num_fds. Returns the bytes received (0 when the peer closed
// the connection), or -1: a receive error (*out_num_fds untouched), a message or its
// descriptors cut short, or control data that is not num_fds or fewer descriptors. After -1
// no received descriptor is left open. Calls interrupted by a signal are made again, at most
// 100 times.
int ipc_sendrecv_with_fds(bool send, int fd, void* buf, size_t buf_size, int* fds, int num_fds, int* out_num_fds);

// Whether the process at the other end of a connected socket runs as this process's
// effective user or as root; its user id goes to *peer_uid (-1 when unknown).
bool ipc_peer_trusted(int fd, uid_t* peer_uid);
