// Test support: the state the kernel holds for a loopback connection, read from /proc/net/tcp, so a
// test can wait until a program's socket has received the test's close before it lets the program go
// on: a point the test controls, not a sleep.
#pragma once

// The ports of the IPv4 connection sock: this end's and the peer's; false when sock has none.
bool LoopbackPorts(int sock, int& localPort, int& peerPort);
// Waits up to timeoutSeconds until the socket bound to localPort and connected to remotePort is in
// CLOSE_WAIT (it has received the other end's close and not closed itself); returns whether it was.
bool WaitForCloseWait(int localPort, int remotePort, int timeoutSeconds);
