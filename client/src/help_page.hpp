// The help page: the way of working in four steps, common questions with collapsible answers,
// and the connection diagnostics. Built once; never rendered from a Snapshot.
#pragma once

#include <QWidget>

class PageHost;
class QBoxLayout;

class HelpPage : public QWidget {
    Q_OBJECT

public:
    explicit HelpPage(PageHost& host);

    // Puts the questions above the diagnostics when `width` pixels do not hold both.
    void fitWidth(int width);

private:
    QBoxLayout* lower = nullptr;
};
