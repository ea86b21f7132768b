#include "PageLayout.h"

#include <QEvent>
#include <QGridLayout>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <tuple>

namespace {

// A page's scroll area scrolls only up and down: it asks for the width its
// controls need, so that none of them is cut at the side, and for little
// height, so that the window can be short.
class TPageScrollArea : public QScrollArea {
public:
    explicit TPageScrollArea(QWidget* Parent) : QScrollArea(Parent) {}

    QSize minimumSizeHint() const override {
        return QSize(NeededWidth(widget() ? widget()->minimumSizeHint().width() : 0),
                     3 * fontMetrics().height());
    }
    QSize sizeHint() const override {
        const QSize Content = widget() ? widget()->sizeHint() : QSize();
        return QSize(NeededWidth(Content.width()), Content.height() + 2 * frameWidth());
    }

protected:
    // The content's needs change as it is polished and as rows come and go;
    // every layout up to the window must ask again, also while the page is
    // hidden behind another tab (a hidden page's layout tells nobody).
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == widget() && Event->type() == QEvent::LayoutRequest)
            for (QWidget* W = this; W != nullptr && !W->isWindow(); W = W->parentWidget())
                W->updateGeometry();
        return QScrollArea::eventFilter(Watched, Event);
    }

private:
    int NeededWidth(int ContentWidth) const {
        return ContentWidth + verticalScrollBar()->sizeHint().width() + 2 * frameWidth();
    }
};

} // namespace

void MakeScrollable(QWidget* Page) {
    QLayout* Controls = Page->layout();
    if (Controls == nullptr)
        return;
    auto* Content = new QWidget;
    Content->setObjectName(Page->objectName() + QStringLiteral("Content"));
    // Takes the layout over from the page, and its controls with it.
    Content->setLayout(Controls);

    auto* Scroll = new TPageScrollArea(Page);
    Scroll->setObjectName(Page->objectName() + QStringLiteral("Scroll"));
    Scroll->setFrameShape(QFrame::NoFrame);
    Scroll->setWidgetResizable(true);
    // The controls take the focus, not the area around them.
    Scroll->setFocusPolicy(Qt::NoFocus);
    Scroll->setWidget(Content);
    auto* PageLayout = new QVBoxLayout(Page);
    PageLayout->setContentsMargins(0, 0, 0, 0);
    PageLayout->addWidget(Scroll);
}

namespace {

void CollectWidget(QWidget* Widget, QList<QWidget*>& Order);

void CollectLayout(QLayout* Layout, QList<QWidget*>& Order) {
    QList<QLayoutItem*> Items;
    if (auto* Grid = qobject_cast<QGridLayout*>(Layout)) {
        // Row by row, left to right.
        QList<std::tuple<int, int, QLayoutItem*>> Cells;
        for (int I = 0; I < Grid->count(); ++I) {
            int Row = 0, Column = 0, RowSpan = 0, ColumnSpan = 0;
            Grid->getItemPosition(I, &Row, &Column, &RowSpan, &ColumnSpan);
            Cells.append({Row, Column, Grid->itemAt(I)});
        }
        std::stable_sort(Cells.begin(), Cells.end(), [](const auto& A, const auto& B) {
            return std::tie(std::get<0>(A), std::get<1>(A)) < std::tie(std::get<0>(B), std::get<1>(B));
        });
        for (const auto& Cell : Cells)
            Items.append(std::get<2>(Cell));
    } else {
        for (int I = 0; I < Layout->count(); ++I)
            Items.append(Layout->itemAt(I));
    }
    for (QLayoutItem* Item : Items) {
        if (QWidget* W = Item->widget())
            CollectWidget(W, Order);
        else if (QLayout* Inner = Item->layout())
            CollectLayout(Inner, Order);
    }
}

void CollectWidget(QWidget* Widget, QList<QWidget*>& Order) {
    if (auto* Scroll = qobject_cast<QScrollArea*>(Widget)) {
        if (Scroll->widget() != nullptr)
            CollectWidget(Scroll->widget(), Order);
        return;
    }
    if ((Widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
        Order.append(Widget);
    if (Widget->layout() != nullptr)
        CollectLayout(Widget->layout(), Order);
}

} // namespace

QList<QWidget*> ReadingOrder(QWidget* Page) {
    QList<QWidget*> Order;
    if (Page->layout() != nullptr)
        CollectLayout(Page->layout(), Order);
    return Order;
}

void SetReadingTabOrder(QWidget* Page) {
    const QList<QWidget*> Order = ReadingOrder(Page);
    for (qsizetype I = 1; I < Order.size(); ++I)
        QWidget::setTabOrder(Order[I - 1], Order[I]);
}
