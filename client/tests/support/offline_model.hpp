// The model runtime of a test that checks titles with no network and nothing of the system:
// the fake llama-server as the program that runs the model, no display adapter, download hosts
// that cannot be reached, and the 27B model as installed earlier with its recorded digest.
#pragma once

#include "engine_results.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// The fake server reads its answers from "engine/fake-llama-script.json" of `scratch`.
inline bool useOfflineModel(const QTemporaryDir& scratch, const QTemporaryDir& dataFolder,
                            const QString& fakeServer) {
    const QByteArray gguf = QByteArray("GGUF\x03\x00\x00\x00", 8) + "weights";
    const QString server = scratch.filePath(QStringLiteral("engine/llama-server"));
    if (!QDir().mkpath(scratch.filePath(QStringLiteral("bin"))) ||
        !QDir().mkpath(scratch.filePath(QStringLiteral("drm"))) ||
        !QDir().mkpath(QFileInfo(server).path()) || !QFile::link(fakeServer, server)) {
        return false;
    }
    qputenv("PATH", QFile::encodeName(scratch.filePath(QStringLiteral("bin"))));
    qputenv("ONDRIVEL_TEST_DRM_ROOT", QFile::encodeName(scratch.filePath(QStringLiteral("drm"))));
    qputenv("ONDRIVEL_LLAMA_EXE", QFile::encodeName(server));
    qputenv("ONDRIVEL_MODEL_HUB_URL", "https://127.0.0.1:1/");
    qputenv("ONDRIVEL_RELEASES_API_HOST", "127.0.0.1:1");
    qputenv("ONDRIVEL_RELEASES_WEB_HOST", "127.0.0.1:1");
    const QString models = dataFolder.filePath(QStringLiteral("Ondrivel/models/"));
    return writeFile(models + QStringLiteral("Qwen3.5-27B-Q3_K_M.gguf"), gguf) &&
           writeFile(models + QStringLiteral("Qwen3.5-27B-Q3_K_M.gguf.sha256"),
                     QCryptographicHash::hash(gguf, QCryptographicHash::Sha256).toHex() + "\n");
}
