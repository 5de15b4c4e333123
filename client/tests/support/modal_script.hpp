// Drives the modal dialogs a window opens, one step per dialog in order, so tests can run the
// window's blocking handlers without a user.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <utility>

class ModalScript : public QObject {
public:
    // A step receives the active modal widget; it returns false when that is not its dialog.
    using Step = std::function<bool(QWidget*)>;

    ModalScript() {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    ModalScript& then(Step step) {
        m_steps.append(std::move(step));
        return *this;
    }

    // Answers a message box with `button`, keeping its text (and, on a line of its own, its
    // informative text when it has one) when asked.
    ModalScript& answer(QMessageBox::StandardButton button, QString* text = nullptr) {
        return then([button, text](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr) {
                return false;
            }
            if (text != nullptr) {
                *text = box->text();
                if (!box->informativeText().isEmpty()) {
                    *text += QStringLiteral("\n") + box->informativeText();
                }
            }
            box->button(button)->click();
            return true;
        });
    }

    // Presses the button named `objectName` of a message box, keeping the box's text and
    // informative text when asked.
    ModalScript& press(const QString& objectName, QString* text = nullptr) {
        return then([objectName, text](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            auto* button = box != nullptr ? box->findChild<QAbstractButton*>(objectName) : nullptr;
            if (button == nullptr) {
                return false;
            }
            if (text != nullptr) {
                *text = box->text() + QStringLiteral("\n") + box->informativeText();
            }
            button->click();
            return true;
        });
    }

    // What a file dialog showed before it was answered.
    struct FileDialogSeen {
        QString caption;
        QStringList filters;
        bool ownDialog = false;
        QString suggested;
    };

    // Accepts Qt's own file dialog with `path` chosen, or rejects it when `path` is empty;
    // records what the dialog showed into `seen` when given.
    ModalScript& chooseFile(const QString& path, FileDialogSeen* seen = nullptr) {
        return then([path, seen](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog == nullptr) {
                return false;
            }
            if (seen != nullptr) {
                seen->caption = dialog->windowTitle();
                seen->filters = dialog->nameFilters();
                seen->ownDialog = dialog->testOption(QFileDialog::DontUseNativeDialog);
                seen->suggested = dialog->selectedFiles().value(0);
            }
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path);
                static_cast<QDialog*>(dialog)->accept();
            }
            return true;
        });
    }

    // Picks `item` in an input dialog, or cancels it when `item` is empty.
    ModalScript& chooseItem(const QString& item, QStringList* offered = nullptr) {
        return then([item, offered](QWidget* widget) {
            auto* dialog = qobject_cast<QInputDialog*>(widget);
            if (dialog == nullptr) {
                return false;
            }
            if (offered != nullptr) {
                *offered = dialog->comboBoxItems();
            }
            if (item.isEmpty()) {
                dialog->reject();
            } else {
                dialog->setTextValue(item);
                dialog->accept();
            }
            return true;
        });
    }

    // Writes `text` into the manual edit dialog and confirms it, keeping the text it was
    // opened with when asked.
    ModalScript& writeManualEdit(const QString& text, QString* prefilled = nullptr) {
        return then([text, prefilled](QWidget* widget) {
            auto* editor = widget->findChild<QPlainTextEdit*>(QStringLiteral("manualTextEditor"));
            if (editor == nullptr) {
                return false;
            }
            if (prefilled != nullptr) {
                *prefilled = editor->toPlainText();
            }
            editor->setPlainText(text);
            widget->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            return true;
        });
    }

    bool finished() const { return m_steps.isEmpty(); }

private:
    void poll() {
        QWidget* widget = QApplication::activeModalWidget();
        if (widget == nullptr || widget == m_last || m_steps.isEmpty()) {
            return;
        }
        if (m_steps.first()(widget)) {
            m_last = widget;
            m_steps.removeFirst();
        }
    }

    QTimer m_timer;
    QList<Step> m_steps;
    QPointer<QWidget> m_last;
};

// Clicks the standard button `button` of the dialog's button box.
inline void clickButton(QDialog* dialog, QDialogButtonBox::StandardButton button) {
    dialog->findChild<QDialogButtonBox*>()->button(button)->click();
}
