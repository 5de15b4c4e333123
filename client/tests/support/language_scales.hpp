// The data rows of a test that runs in both interface languages at each interface scale.
#pragma once

#include <QList>
#include <QString>
#include <QTest>

// Adds the columns "language" ("ru", "en") and "scale" (percent) and a row for each pair.
inline void addLanguageAndScaleRows(const QList<int>& scales = {100, 110, 125, 150}) {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("scale");
    for (const char* language : {"ru", "en"}) {
        for (const int scale : scales) {
            QTest::addRow("%s, %d %%", language, scale) << QString::fromLatin1(language) << scale;
        }
    }
}
