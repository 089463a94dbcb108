// The service manager's readiness protocol, as a systemd service of Type=notify expects it: one datagram
// per state change ("READY=1", "RELOADING=1", "STOPPING=1") to the unix socket named by NOTIFY_SOCKET.
// Without NOTIFY_SOCKET every call does nothing.
#pragma once

// Takes NOTIFY_SOCKET from the environment, once, first thing in main, and removes it there, so that the
// stager, which does not speak for the service, does not inherit it.
void RunNotifyTakeSocket();

// Sends state (e.g. "READY=1"); a failure is reported, and stager-run goes on.
void RunNotify(const char* state);
