// The stager's exit statuses: the one home of every status the program ends with, so that scripts and
// service managers can tell a clean stop from each kind of failure.
#pragma once

// A clean stop: the feed closed, a stop signal, or the termination marker. Everything accepted was
// shipped, or (after the marker) is in the recovery files. In serve mode feeders come and go without
// ending the process: only a stop signal ends it cleanly.
constexpr int kCleanExitStatus = 0;
// A start-up failure: a listening port could not be bound or the ship host could not be connected.
// Nothing was written to RecoveryPath, so the same command can simply be run again.
constexpr int kCannotStartExitStatus = 1;
// The ship link was lost while running: the unconfirmed records stay in RecoveryPath for a replay.
constexpr int kShipLinkLostExitStatus = 3;
// A NATS partition lease was lost (another stager may hold it now): the stager ended at once, with no
// further ship pass; its recovery files stay, and the records not confirmed are read again from the
// stream by the lease's next holder.
constexpr int kFencedExitStatus = 4;
// A wrong call: bad argument count, unusable spec, bad window width.
constexpr int kUsageExitStatus = 8;
// A second stop signal during a graceful stop ends the process with this plus the signal's number,
// once the log is written out; the recovery files stay for a replay.
constexpr int kSignalExitStatusBase = 128;
