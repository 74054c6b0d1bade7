#pragma once

// The three activity tabs of the details view. Each draws the window's
// privacy setting and the app state's figures, and redraws when either
// changes (and, for events, when the reader's list does).

#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "Mirelane/viewmodels/dashboard/ActivityTabs.h"

class QButtonGroup;
class QLabel;
class QVBoxLayout;

namespace mirelane {

class MainWindowVM;

// A usage bar: `width` of the slot filled from its right end, 14 high.
class UsageBar final : public QWidget {
public:
    UsageBar(std::optional<double> width, const char* rgb, QWidget* parent);
    std::optional<double> barWidth() const { return width_; }
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> width_;
    QColor colour_;
};

class EventsTabView final : public QWidget {
public:
    explicit EventsTabView(MainWindowVM& model, QWidget* parent = nullptr);
    void render();

private:
    MainWindowVM& model_;
    QLabel* title_ = nullptr;
    QLabel* shown_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* card_ = nullptr;
    QStringList drawn_;
};

class ScreenTimeTabView final : public QWidget {
public:
    explicit ScreenTimeTabView(MainWindowVM& model, QWidget* parent = nullptr);
    void render();

private:
    MainWindowVM& model_;
    QWidget* content_ = nullptr;
    QStringList drawn_;
};

class WebActivityTabView final : public QWidget {
public:
    explicit WebActivityTabView(MainWindowVM& model, webtab::WebActivityList::Fetch fetch = {},
                                QWidget* parent = nullptr);
    ~WebActivityTabView() override;
    void render();
    webtab::WebActivityList& list() { return *list_; }
    QButtonGroup* windowPicker() const { return picker_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateShown();
    void makeList();

    MainWindowVM& model_;
    webtab::WebActivityList::Fetch fetch_;
    std::unique_ptr<webtab::WebActivityList> list_;
    bool onScreen_ = false;
    bool freshList_ = false;
    QStringList drawn_;
    QWidget* content_ = nullptr;
    QButtonGroup* picker_ = nullptr;
};

}  // namespace mirelane
