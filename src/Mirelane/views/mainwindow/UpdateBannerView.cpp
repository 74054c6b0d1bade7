#include "Mirelane/views/mainwindow/UpdateBannerView.h"

#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/Palette.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/SystemSymbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirelane {

namespace {

QString prominentStyle() { return palette::prominentButton("border-radius: 5px; padding: 4px 12px;"); }

QLabel* plainLabel(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

UpdateBannerView::UpdateBannerView(std::unique_ptr<BannerVM> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("updateBanner");
    setAttribute(Qt::WA_StyledBackground, true);
    // Opaque: the banner is also drawn on its own, over nothing.
    setStyleSheet(QString("#updateBanner { background: %1; border-bottom: 1px solid %2; }")
                      .arg(palette::tint(palette::kAccent, 26, this), palette::tint(palette::kAccent, 77, this)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);

    auto* symbol = symbolLabel(BannerVM::kSymbol, palette::qColour(palette::kAccent), font().pointSizeF() + 6, this);
    symbol->setObjectName("updateSymbol");
    row->addWidget(symbol, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = plainLabel(this, "updateTitle");
    QFont bold = title_->font();
    bold.setWeight(QFont::DemiBold);
    title_->setFont(bold);
    detail_ = plainLabel(this, "updateDetail");
    detail_->setWordWrap(true);
    QFont caption = detail_->font();
    caption.setPointSizeF(caption.pointSizeF() - 1.5);
    detail_->setFont(caption);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    auto* action = new QHBoxLayout();
    action->setSpacing(4);
    spinner_ = new QProgressBar(this);
    spinner_->setObjectName("updateSpinner");
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(16, 8);
    action->addWidget(spinner_);
    button_ = new QPushButton(this);
    button_->setObjectName("updateInstallButton");
    button_->setStyleSheet(prominentStyle());
    action->addWidget(button_);
    row->addLayout(action);

    BannerVM* vm = model_.get();
    connect(button_, &QPushButton::clicked, this, [vm] { vm->install(); });
    model_->addObserver([this] { render(); });
    render();
}

UpdateBannerView::~UpdateBannerView() = default;

void UpdateBannerView::render() {
    const BannerVM::Phase phase = model_->phase();
    title_->setText(QString::fromStdString(model_->title()));
    if (model_->detailIsError()) showFailure(detail_, model_->detail());
    else {
        detail_->setText(QString::fromStdString(model_->detail()));
        detail_->setToolTip({});
    }
    detail_->setStyleSheet("color: " + palette::rgb(model_->detailIsError() ? palette::kRed : palette::kSecondary) + ";");
    detail_->setProperty("error", model_->detailIsError());
    button_->setText(buttonText(BannerVM::buttonLabel(phase)));
    button_->setEnabled(BannerVM::buttonEnabled(phase));
    spinner_->setVisible(BannerVM::showsSpinner(phase));
}

}  // namespace mirelane
