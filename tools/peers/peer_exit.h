// The exit statuses of the peer tools and of the benchmark's helper programs: the one home of every
// number they end with. Each program ends with the few its --help text lists; one number can mean
// different things to different programs (1 is "bad lines skipped" for stager-feed and a protocol fault
// for stager-sink), so each constant names the programs that use it.
#pragma once

// Every program: the work is done; also after --help and --version.
constexpr int kPeerExitOk = 0;

// stager-feed and stager-query: some input lines were bad and skipped (each one reported); every
// other line was done.
constexpr int kPeerExitBadLines = 1;

// stager-sink: the stager sent something the ship link does not allow.
constexpr int kPeerExitProtocolError = 1;

// stager-dump: the spec or the directory cannot be used. stager-run: the data directory or the stager
// cannot be used, or the stager cannot be started; the same call can be run again once the cause is
// gone. The benchmark's helpers: the work failed after a good start.
constexpr int kPeerExitFailure = 1;

// stager-feed, stager-query and stager-sink: an error (arguments, spec file, connection, output). The
// benchmark's helpers: a wrong call, or what it names cannot be used.
constexpr int kPeerExitError = 2;

// stager-sink: a ship connection ended inside a pass (with --ack: before its acknowledgement was sent).
constexpr int kPeerExitClosedInPass = 3;

// stager-feed --acks: some records were not acknowledged by the stager (their count is reported).
constexpr int kPeerExitNotAcknowledged = 4;

// stager-dump and stager-run: a wrong call. The stager ends with the same status after a wrong call,
// and stager-run, which ends with its stager's status, never restarts a stager that ended so.
constexpr int kPeerExitUsage = 8;

// A child that could not run the program it was started for, as a shell reports it.
constexpr int kPeerExitCannotExec = 127;

// A process ended by signal N is reported, as a shell does, as this plus N.
constexpr int kPeerExitSignalBase = 128;
