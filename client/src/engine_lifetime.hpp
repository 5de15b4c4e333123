// Ties the engine process's lifetime to the client's, so the engine never outlives it.
// Linux: the child gets SIGKILL when the client dies. Windows: a kill-on-close job object.
#pragma once

class QProcess;

// Prepares `process` before it starts (Linux: a parent-death signal in the child).
void prepareEngineProcess(QProcess &process);
// Puts the started engine into a kill-on-close job; returns the job handle, or null when no
// job is needed or it could not be set up (the engine then runs without one, silently).
void *attachEngineJob(const QProcess &process);
// Closes a job handle from attachEngineJob, which ends whatever runs in it; null is ignored.
void closeEngineJob(void *job);
