// The disk writer: one thread that does the program's blocking disk work
// (the state file, the log), so that the event loop, the tray and the
// searches never wait for a disk.
//
// Any thread may hand it work; the work runs on the writer thread, one piece
// at a time. Ordered work (log lines) runs in the order it was handed in.
// A save is kept by name, and only the latest one: a save handed in while an
// earlier one of the same name still waits takes its place, so a slow disk
// costs at most one write per file however often the state changes.
//
// The thread starts when work first comes. When no thread can be started,
// the work runs on the caller's thread instead, one caller at a time.
//
// Lock: writerMu (diskwriter.cpp) guards the queue, the saves waiting and
// the counters. It comes after every other lock of the program (callers may
// hold stateMu, the refusal log's lock or their own), and it is never held
// while work runs, so work may hand in more work (a failed save may log).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace dorvel {

// Runs work on the writer thread after the ordered work handed in before
// it, and returns at once. An exception out of work is dropped.
void diskWork(std::function<void()> work);

// Runs save on the writer thread in place of a save of the same name that
// has not started yet; returns at once.
void diskSave(const std::string& name, std::function<void()> save);

// Runs what is waiting and waits, at most limit, until all the work and
// saves handed in before the call are done. Called by main before the
// process ends, and by tests before they look at a file. On the writer
// thread itself it returns at once.
void flushDisk(std::chrono::milliseconds limit);

}  // namespace dorvel
