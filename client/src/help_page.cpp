/*
 * Builds the whole help page in its constructor, from two constant tables of text and three
 * diagnostic rows, and keeps only the lower row for later. The table texts are decoded and passed
 * through uiText as their widgets are made, so the page shows the language in force at that
 * moment. Questions open and close through a direct connection between button and answer, with no
 * state in the page itself. The diagnostic buttons reach the rest of the program through PageHost,
 * as a "diagnose" request or a change of page. fitWidth only rearranges the lower row, which the
 * constructor must have created.
 */
#include "help_page.hpp"

#include "page_host.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

struct HelpStep {
    const char* title;
    const char* description;
};

// The order here is the order of the cards and gives them their numbers: the first entry becomes
// 01, the fourth 04. The cards share one row with equal stretch, so a further entry makes all of
// them narrower.
const HelpStep HELP_STEPS[] = {
    {"Откройте Resolve", "Выберите проект и активный таймлайн с титрами."},
    {"Откройте Ондривел", "Обновите список титров и выберите модель для проверки."},
    {"Проверьте титры", "Запустите проверку и посмотрите предложения в сравнении."},
    {"Подтвердите правки", "Примите нужные предложения и отдельно примените их в проект."},
};

struct HelpQuestion {
    const char* question;
    const char* answer;
};

// The first entry is the one shown open when the page appears; the others start closed.
const HelpQuestion HELP_QUESTIONS[] = {
    {"Нужно ли открывать файл проекта вручную?",
     "Нет. В DaVinci Resolve выберите нужный проект и таймлайн. Ондривел считывает титры "
     "командой «Обновить таймлайн». С файлом проекта программа работает сама, без "
     "дополнительных действий пользователя."},
    {"Почему после проверки текст не изменился?",
     "Корректный титр получает статус «Без замечаний». Программа не должна придумывать "
     "изменения. Если результат модели не удалось подтвердить, титр остаётся требующим внимания "
     "и не применяется автоматически."},
    {"Можно ли отклонить отдельное исправление?",
     "Да. Используйте «Пропустить» или «Выбрать правки». Только принятые предложения попадут в "
     "проект после отдельного подтверждения записи."},
    {"Почему некоторые титры недоступны для записи?",
     "Не все типы текста Resolve предоставляют надёжный способ изменения. Программа показывает "
     "ограничения и сохраняет исходный объект. Текст внутри растрового изображения не является "
     "текстовым полем."},
    {"Что произойдёт при сбое применения?",
     "Перед записью создаётся резервная копия. При сбое программа сообщает результат операции. "
     "Сохраните диагностический отчёт и используйте указанную копию для восстановления."},
};

// A question of the list: a flat checkable button whose text wraps to the width it is given,
// so a long question never widens the page.
class QuestionButton : public QPushButton {
public:
    // A push button normally has a fixed height, which would cut off the second line of a wrapped
    // question. The Preferred policy with height-for-width lets the layout give it the height that
    // heightForWidth works out.
    explicit QuestionButton(const QString& text) : QPushButton(text) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures the wrapped text in a rectangle of the given width and 1 << 20 pixels of height, so
    // the height never limits the result. With lines of 20 pixels and no leading, two lines take
    // 40, and padding of 10 above and below makes 60. The width is kept at 1 or more so that the
    // rectangle stays valid. paintEvent has to use the same wrapping and padding, or the text
    // would not fit the height measured here.
    int heightForWidth(int width) const override {
        return fontMetrics()
                   .boundingRect(QRect(0, 0, qMax(1, width), 1 << 20),
                                 Qt::TextWordWrap | Qt::AlignLeft, text())
                   .height() +
               2 * padding();
    }
    QSize sizeHint() const override {
        const int width = fontMetrics().horizontalAdvance(text());
        return {width, heightForWidth(width)};
    }
    // The narrowest width is about fourteen average characters, not the whole text: at 7 pixels a
    // character that is 98. The page can then shrink far below the length of its longest question.
    QSize minimumSizeHint() const override {
        const int width = fontMetrics().averageCharWidth() * 14;
        return {width, heightForWidth(width)};
    }

protected:
    // Draws the button without the style's help, because QPushButton does not wrap its text. The
    // checked state therefore has no look of its own, and the focus outline has to be drawn here
    // too.
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.drawText(rect().adjusted(0, padding(), 0, -padding()),
                         Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, text());
        if (hasFocus()) {
            painter.setPen(QColor(QStringLiteral("#75b3ff")));
            // An outline one pixel wide is drawn one pixel past the rectangle's size, so without
            // the -1 its right and bottom edges would fall outside the widget.
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    int padding() const { return fontMetrics().height() / 2; }
};

// `target` is either "resolve", which asks the engine for a diagnosis, or the key of a page to
// open. MainWindow::showPage ignores a key it does not know.
void addDiagnosticRow(PageHost* host, QWidget* page, QVBoxLayout* panel, const QString& title,
                      const QString& hint, const QString& buttonText, const QString& target) {
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    texts->addWidget(makeLabel(title));
    texts->addWidget(wrapped(makeLabel(hint, "small")));
    row->addLayout(texts, 1);
    auto* button = new QPushButton(buttonText);
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
    // The page is the context object, so the connection ends with it. The host is held as a bare
    // pointer and must outlive the page; `target` is copied, since the click comes long after this
    // call has returned.
    QObject::connect(button, &QPushButton::clicked, page, [host, target] {
        if (target == QLatin1String("resolve")) {
            host->requestAction(QStringLiteral("diagnose"),
                                QJsonObject{{QStringLiteral("target"), QStringLiteral("resolve")}});
        } else {
            host->showPage(target);
        }
    });
    panel->addLayout(row);
    panel->addWidget(makeSeparator());
}

} // namespace

HelpPage::HelpPage(PageHost& host) {
    QVBoxLayout* layout =
        beginPage(this, uiText(QStringLiteral("Справка")),
                  uiText(QStringLiteral(
                      "Порядок работы, управление исправлениями и решение типичных проблем.")));

    QFrame* start = makePanel(QStringLiteral("helpStart"));
    QVBoxLayout* startLayout = makeVBox(start, 17, 12);
    startLayout->addWidget(makeLabel(uiText(QStringLiteral("Начало работы")), "section"));
    auto* steps = new QHBoxLayout();
    steps->setSpacing(10);
    int number = 0;
    for (const HelpStep& step : HELP_STEPS) {
        ++number;
        QFrame* card = makePanel(QString(), true);
        QVBoxLayout* cardLayout = makeVBox(card, 14, 9);
        // Pads to two places with zeros in base 10, so 1 becomes "01".
        QLabel* numberLabel = makeLabel(QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0')));
        numberLabel->setStyleSheet(
            QStringLiteral("background:#153c65;border:1px solid #4184c6;border-radius:7px;"
                           "padding:6px;color:#add5ff;font-weight:600;"));
        // As narrow as its text allows, whatever the font and scale.
        numberLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        cardLayout->addWidget(numberLabel);
        QLabel* title = wrapped(makeLabel(uiText(QString::fromUtf8(step.title))));
        title->setStyleSheet(QStringLiteral("font-weight:600;"));
        cardLayout->addWidget(title);
        cardLayout->addWidget(
            wrapped(makeLabel(uiText(QString::fromUtf8(step.description)), "small")));
        // Cards in one row get the same height; the stretch takes up what a shorter text leaves,
        // so the contents stay at the top.
        cardLayout->addStretch();
        steps->addWidget(card, 1);
    }
    startLayout->addLayout(steps);
    layout->addWidget(start);

    // Side by side, or one above the other on a narrow page (fitWidth).
    lower = new QBoxLayout(QBoxLayout::LeftToRight);
    lower->setSpacing(15);
    QFrame* faq = makePanel(QStringLiteral("faqPanel"));
    QVBoxLayout* faqLayout = makeVBox(faq, 17, 12);
    faqLayout->addWidget(makeLabel(uiText(QStringLiteral("Популярные вопросы")), "section"));
    bool first = true;
    for (const HelpQuestion& entry : HELP_QUESTIONS) {
        auto* question =
            // The marker stays on the line of the question's last word.
            new QuestionButton(uiText(QString::fromUtf8(entry.question)) +
                               QStringLiteral("\u00a0\u00a0⌄"));
        question->setCursor(Qt::PointingHandCursor);
        question->setStyleSheet(QStringLiteral("font-weight:600;"));
        question->setCheckable(true);
        // Set before toggled is connected, so the answer does not hear of it and gets its first
        // visibility from the same flag. From then on the connection keeps the two in step. The
        // buttons are not exclusive, so several answers can be open together.
        question->setChecked(first);
        QLabel* answer = wrapped(makeLabel(uiText(QString::fromUtf8(entry.answer)), "small"));
        answer->setVisible(first);
        QObject::connect(question, &QPushButton::toggled, answer, &QLabel::setVisible);
        faqLayout->addWidget(question);
        faqLayout->addWidget(answer);
        faqLayout->addWidget(makeSeparator());
        first = false;
    }
    faqLayout->addStretch();
    lower->addWidget(faq, 1);

    QFrame* diagnostics = makePanel(QStringLiteral("helpDiagnostics"));
    QVBoxLayout* diagnosticsLayout = makeVBox(diagnostics, 17, 12);
    diagnosticsLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Диагностика подключения")), "section"));
    addDiagnosticRow(&host, this, diagnosticsLayout, uiText(QStringLiteral("Resolve не обнаружен")),
                     uiText(QStringLiteral("Запустите Resolve и откройте нужный проект.")),
                     uiText(QStringLiteral("Проверить")), QStringLiteral("resolve"));
    addDiagnosticRow(&host, this, diagnosticsLayout, uiText(QStringLiteral("Список титров пустой")),
                     uiText(QStringLiteral("Проверьте активный таймлайн и выбранные дорожки.")),
                     uiText(QStringLiteral("К проверке")), QStringLiteral("check"));
    addDiagnosticRow(&host, this, diagnosticsLayout,
                     uiText(QStringLiteral("Не удаётся загрузить модель")),
                     uiText(QStringLiteral("Проверьте состояние файла и доступную память.")),
                     uiText(QStringLiteral("К моделям")), QStringLiteral("models"));
    QPushButton* report = makeButton(uiText(QStringLiteral("Собрать диагностический отчёт")),
                                     QStringLiteral("diagnosticReportButton"), true);
    // MainWindow::setControlStates finds buttons by this property and disables them while a
    // request runs.
    report->setProperty("requiresIdle", true);
    diagnosticsLayout->addWidget(report);
    PageHost* const hostPointer = &host;
    // Asks about the target "all", while the row for Resolve asks about "resolve" alone. The
    // answer arrives in MainWindow::handleResult, which shows its diagnostic_text in a dialog.
    connect(report, &QPushButton::clicked, this, [hostPointer] {
        hostPointer->requestAction(QStringLiteral("diagnose"),
                                   QJsonObject{{QStringLiteral("target"), QStringLiteral("all")}});
    });
    diagnosticsLayout->addStretch();
    lower->addWidget(diagnostics, 1);
    layout->addLayout(lower);
    layout->addStretch();
}

// `width` is that of the scroll viewport. The lower row lies inside the page's margins, so they
// come off first: 900 pixels with margins of 25 on both sides leave 850 to share.
void HelpPage::fitWidth(int width) {
    const QMargins margins = layout()->contentsMargins();
    fitSideBySide(lower, width - margins.left() - margins.right());
}
