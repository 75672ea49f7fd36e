#include "gui/qt/ChmHelpProvider.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/qt/ChmFile.h"

namespace {

// Pages are addressed as chm:/path#anchor, so that QUrl resolves relative links and anchors
// the way a browser would.
const QString ChmScheme = QStringLiteral("chm");
constexpr int TargetRole = Qt::UserRole;

// The URL of a contents entry or default topic; empty for an empty target.
QUrl UrlOf(const std::string& target) {
  if (ObjectPathOf(target).empty()) return {};
  QUrl url;
  url.setScheme(ChmScheme);
  url.setPath(QString::fromStdString(ObjectPathOf(target)));
  const size_t hash = target.find('#');
  if (hash != std::string::npos) url.setFragment(QString::fromStdString(target.substr(hash + 1)));
  return url;
}

class HelpBrowser : public QTextBrowser {
 public:
  HelpBrowser(std::shared_ptr<const ChmFile> file, QWidget* parent)
      : QTextBrowser(parent), File(std::move(file)) {}

  QVariant loadResource(int type, const QUrl& name) override {
    const QUrl url = name.isRelative() ? source().resolved(name) : name;
    // Nothing outside the help file is fetched, not even a local file a page points to.
    if (url.scheme() != ChmScheme) return {};
    const std::string path = ObjectPathOf(url.path(QUrl::FullyDecoded).toStdString());
    const std::string bytes = File->ReadObject(path);
    if (bytes.empty()) {
      if (type != QTextDocument::HtmlResource) return {};
      return tr("<h1>Page not found</h1><p>The help file has no page %1.</p>")
          .arg(QString::fromStdString(path).toHtmlEscaped());
    }
    const QByteArray content(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // A page goes back as bytes so that its own charset declaration decides how it is read.
    if (type == QTextDocument::StyleSheetResource) return QString::fromUtf8(content);
    return content;
  }

 private:
  std::shared_ptr<const ChmFile> File;
};

class HelpWindow : public QWidget {
 public:
  explicit HelpWindow(std::shared_ptr<const ChmFile> file) : HomeUrl(UrlOf(file->DefaultTopic())) {
    setObjectName(ChmHelpProvider::WindowName);
    setAttribute(Qt::WA_DeleteOnClose);
    const std::string title = file->Title();
    setWindowTitle(title.empty() ? tr("Help") : QString::fromStdString(title));

    auto* back = MakeButton(ChmHelpProvider::BackName, tr("Back"), QStyle::SP_ArrowBack);
    auto* forward =
        MakeButton(ChmHelpProvider::ForwardName, tr("Forward"), QStyle::SP_ArrowForward);
    auto* home = MakeButton(ChmHelpProvider::HomeName, tr("Home"), QStyle::SP_DirHomeIcon);
    back->setShortcut(QKeySequence::Back);
    forward->setShortcut(QKeySequence::Forward);
    back->setEnabled(false);
    forward->setEnabled(false);

    Contents = new QTreeWidget;
    Contents->setObjectName(ChmHelpProvider::ContentsName);
    Contents->setHeaderHidden(true);
    Contents->setColumnCount(1);
    Contents->header()->setStretchLastSection(true);
    AddEntries(Contents->invisibleRootItem(), file->Contents());
    Contents->expandAll();

    Browser = new HelpBrowser(std::move(file), this);
    Browser->setObjectName(ChmHelpProvider::BrowserName);
    // Links are followed here, so that one leaving the help file goes to the desktop's browser.
    Browser->setOpenLinks(false);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(Contents);
    splitter->addWidget(Browser);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({300, 580});
    splitter->setChildrenCollapsible(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addWidget(home);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(buttons);
    layout->addWidget(splitter, 1);

    connect(back, &QToolButton::clicked, Browser, &QTextBrowser::backward);
    connect(forward, &QToolButton::clicked, Browser, &QTextBrowser::forward);
    connect(home, &QToolButton::clicked, this, [this] { Show(HomeUrl); });
    connect(Browser, &QTextBrowser::backwardAvailable, back, &QToolButton::setEnabled);
    connect(Browser, &QTextBrowser::forwardAvailable, forward, &QToolButton::setEnabled);
    connect(Browser, &QTextBrowser::anchorClicked, this, &HelpWindow::FollowLink);
    connect(Browser, &QTextBrowser::sourceChanged, this, &HelpWindow::SelectEntryFor);
    connect(Contents, &QTreeWidget::itemClicked, this, &HelpWindow::ShowEntry);
    connect(Contents, &QTreeWidget::itemActivated, this, &HelpWindow::ShowEntry);
    // Keyboard moves through the tree open pages too; a current item set by the view itself,
    // for example when it first gets focus, does not.
    connect(Contents, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
      if (Contents->hasFocus()) ShowEntry(item);
    });

    const QRect screen = QApplication::primaryScreen() != nullptr
                             ? QApplication::primaryScreen()->availableGeometry()
                             : QRect(0, 0, 1024, 768);
    resize(std::min(900, screen.width() * 9 / 10), std::min(600, screen.height() * 9 / 10));
    Show(HomeUrl);
  }

 private:
  QToolButton* MakeButton(const char* name, const QString& text, QStyle::StandardPixmap icon) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setText(text);
    button->setIcon(style()->standardIcon(icon));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
  }

  static void AddEntries(QTreeWidgetItem* parent, const std::vector<ChmContentsEntry>& entries) {
    for (const ChmContentsEntry& entry : entries) {
      auto* item = new QTreeWidgetItem(parent);
      item->setText(0, QString::fromStdString(entry.Name));
      // Long names are cut off at the pane's edge.
      item->setToolTip(0, item->text(0));
      if (!entry.Local.empty()) item->setData(0, TargetRole, UrlOf(entry.Local));
      AddEntries(item, entry.Children);
    }
  }

  void Show(const QUrl& url) {
    // The page shown is not loaded again, but its anchor is scrolled to again: the user may
    // have scrolled away from it.
    if (!url.isValid() || (url == Browser->source() && !url.hasFragment())) return;
    Browser->setSource(url);
  }

  void ShowEntry(QTreeWidgetItem* item) {
    if (item != nullptr) Show(item->data(0, TargetRole).toUrl());
  }

  void FollowLink(const QUrl& link) {
    const QUrl url = Browser->source().resolved(link);
    if (url.scheme() == ChmScheme) {
      Show(url);
    } else {
      QDesktopServices::openUrl(url);
    }
  }

  // Keeps the tree on the page shown: the entry for the exact anchor if there is one, else the
  // first entry for the page, else none.
  void SelectEntryFor(const QUrl& url) {
    QTreeWidgetItem* samePage = nullptr;
    QTreeWidgetItem* exact = nullptr;
    for (QTreeWidgetItemIterator it(Contents); *it != nullptr && exact == nullptr; ++it) {
      const QUrl target = (*it)->data(0, TargetRole).toUrl();
      if (target == url) exact = *it;
      if (samePage == nullptr &&
          target.adjusted(QUrl::RemoveFragment) == url.adjusted(QUrl::RemoveFragment)) {
        samePage = *it;
      }
    }
    QTreeWidgetItem* item = exact != nullptr ? exact : samePage;
    const QSignalBlocker blocker(Contents);
    Contents->setCurrentItem(item);
    if (item == nullptr) Contents->clearSelection();
  }

  QUrl HomeUrl;
  QTreeWidget* Contents = nullptr;
  HelpBrowser* Browser = nullptr;
};

}  // namespace

ChmHelpProvider::ChmHelpProvider() = default;

ChmHelpProvider::~ChmHelpProvider() {
  CloseAll();
}

bool ChmHelpProvider::Initialize(const std::string& path) {
  CloseAll();
  File.reset();
  auto file = std::make_shared<ChmFile>();
  if (!file->Open(path)) return false;
  if (file->DefaultTopic().empty() && file->Contents().empty()) return false;
  File = std::move(file);
  return true;
}

void ChmHelpProvider::DisplayTopic() {
  if (File == nullptr) return;
  if (Window == nullptr) Window = new HelpWindow(File);
  Window->show();
  if (Window->isMinimized()) Window->showNormal();
  Window->raise();
  Window->activateWindow();
}

void ChmHelpProvider::CloseAll() {
  if (Window == nullptr) return;
  Window->close();
  // Gone at once rather than at the next pass of the event loop, which may never come at exit.
  delete Window;
}
