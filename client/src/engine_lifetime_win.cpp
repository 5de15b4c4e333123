/*
 * Puts the started engine into a Windows job that kills its members when its last handle closes,
 * so the system ends the engine even if the client crashes.
 */
#include "engine_lifetime.hpp"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QProcess>

#include <windows.h>

void prepareEngineProcess(QProcess & /*process*/) {}

void *attachEngineJob(const QProcess &process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Assigning a process to a job needs exactly these two rights.
    HANDLE engine = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE,
                                static_cast<DWORD>(process.processId()));
    if (job != nullptr && engine != nullptr &&
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
        AssignProcessToJobObject(job, engine)) {
        // Membership outlasts this handle; the job's must stay open, since closing it kills the
        // engine.
        CloseHandle(engine);
        return job;
    }
    if (engine != nullptr) {
        CloseHandle(engine);
    }
    if (job != nullptr) {
        CloseHandle(job);
    }
    return nullptr;
}

void closeEngineJob(void *job) {
    if (job != nullptr) {
        CloseHandle(static_cast<HANDLE>(job));
    }
}
#endif
