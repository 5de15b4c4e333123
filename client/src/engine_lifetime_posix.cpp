#include "engine_lifetime.hpp"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void prepareEngineProcess(QProcess &process) {
    const pid_t client = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([client] {
        ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL));
        // The client may have died before the signal was armed.
        if (::getppid() != client) {
            ::_exit(127);
        }
    });
}

void *attachEngineJob(const QProcess & /*process*/) {
    return nullptr;
}

void closeEngineJob(void * /*job*/) {}
