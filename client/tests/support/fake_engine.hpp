// Makes the scripted fake engine (tests/fakes/fake_engine) the engine program of an
// application folder, with the script it plays. Needs FAKE_ENGINE, the fake's path.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTest>

inline void installFakeEngine(const QDir& appDir, const QString& script) {
    QVERIFY(appDir.mkpath(QStringLiteral("engine")));
    QVERIFY(QFile::link(QStringLiteral(FAKE_ENGINE),
                        appDir.filePath(QStringLiteral("engine/ondrivel-engine"))));
    QFile file(appDir.filePath(QStringLiteral("fake-engine.script")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script.toUtf8());
}
