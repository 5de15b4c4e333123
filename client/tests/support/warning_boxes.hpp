// Answers every warning box the window shows with Ok and keeps its text, so that a refused
// request shows up in the test instead of holding it in a modal loop.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

class WarningBoxes : public QObject {
public:
    WarningBoxes() {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->icon() == QMessageBox::Warning &&
                box->button(QMessageBox::Ok) != nullptr) {
                texts.append(box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_timer.start();
    }

    QStringList texts;

private:
    QTimer m_timer;
};
