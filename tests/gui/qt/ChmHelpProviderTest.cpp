// The help window: what it shows, how the user moves through it, and when it goes away.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>

#include "gui/qt/ChmFile.h"
#include "gui/qt/ChmHelpProvider.h"

namespace {

const QUrl GuideHome("chm:/index.html");

// Finds the windows by object name among the application's top-level widgets, without asking a
// provider. Hidden windows count, and so do those of other providers, until they are destroyed.
std::vector<QWidget*> HelpWindows() {
  std::vector<QWidget*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == ChmHelpProvider::WindowName) windows.push_back(widget);
  }
  return windows;
}

QWidget* HelpWindow() {
  const std::vector<QWidget*> windows = HelpWindows();
  // Two windows give null just as none does, so a test that gets a pointer also knows that the
  // window is the only one.
  return windows.size() == 1 ? windows.front() : nullptr;
}

template <typename T>
T* Part(QWidget* window, const char* name) {
  return window == nullptr ? nullptr : window->findChild<T*>(name);
}

// Looks the widget up anew at each call, because a reopened window has new widgets. A pointer kept
// across a close would dangle.
QTextBrowser* Browser() {
  return Part<QTextBrowser>(HelpWindow(), ChmHelpProvider::BrowserName);
}
QTreeWidget* Contents() {
  return Part<QTreeWidget>(HelpWindow(), ChmHelpProvider::ContentsName);
}

// Clicks the first link to `href` on the page shown, as the user would.
void ClickLink(QTextBrowser* browser, const QString& href) {
  for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      // Compares the link as the page writes it, before it is resolved:
      // "messages.html#verify-fail", not "chm:/messages.html#verify-fail".
      if (fragment.charFormat().anchorHref() != href) continue;
      QTextCursor cursor(browser->document());
      // The middle of the fragment, so that the click lands inside the link's text and not on its
      // edge.
      cursor.setPosition(fragment.position() + fragment.length() / 2);
      browser->setTextCursor(cursor);
      // Has to come before the click: cursorRect is in viewport coordinates, and a link scrolled
      // out of view would give a point outside the viewport.
      browser->ensureCursorVisible();
      QTest::mouseClick(browser->viewport(), Qt::LeftButton, {},
                        browser->cursorRect(cursor).center());
      return;
    }
  }
  ADD_FAILURE() << "no link to " << href.toStdString() << " on "
                << browser->source().toString().toStdString();
}

void ClickEntry(QTreeWidget* tree, const QString& name) {
  const QList<QTreeWidgetItem*> items =
      tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_FALSE(items.isEmpty()) << name.toStdString();
  // Scrolling also expands collapsed parents. Without it a nested or distant entry could have no
  // visible rectangle to click on.
  tree->scrollToItem(items.front());
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                    tree->visualItemRect(items.front()).center());
}

class HelpWindowTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Provider.Initialize(GUIDE_CHM)); }
  // The window has to be gone when CloseAll returns, as no events are processed in between. One
  // left over would make HelpWindow() return null in the next test.
  void TearDown() override {
    Provider.CloseAll();
    EXPECT_TRUE(HelpWindows().empty());
  }

  // Shows the help window and lets it lay itself out.
  void Display() {
    Provider.DisplayTopic();
    QApplication::processEvents();
    // Leaves only Display when it fails; the calling test goes on.
    ASSERT_NE(HelpWindow(), nullptr);
  }

  ChmHelpProvider Provider;
};

TEST(ChmHelpProviderInitialize, AcceptsOnlyFilesItCanShow) {
  QTemporaryDir dir;
  const QString text = dir.filePath("text.chm");
  QFile file(text);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("Not a help file.\n");
  // Closing writes out the buffered text, so that Initialize below reads the complete file.
  file.close();

  const struct {
    const char* Name;
    std::string Path;
    bool Expected;
  } cases[] = {
      {"the guide", GUIDE_CHM, true},
      {"no named default topic, but contents", FALLBACK_CHM, true},
      {"neither default topic nor contents", BARE_CHM, false},
      {"not a help file", text.toStdString(), false},
      {"missing", dir.filePath("missing.chm").toStdString(), false},
  };
  for (const auto& c : cases) {
    ChmHelpProvider provider;
    EXPECT_EQ(provider.Initialize(c.Path), c.Expected) << c.Name;
    // Without a file to show, the button's click must do nothing.
    provider.DisplayTopic();
    // The count covers the whole application, so each case relies on the CloseAll of the one
    // before to start from zero.
    EXPECT_EQ(HelpWindows().size(), c.Expected ? 1u : 0u) << c.Name;
    provider.CloseAll();
  }
}

TEST(ChmHelpProviderInitialize, NothingBeforeInitialize) {
  ChmHelpProvider provider;
  // Both calls have to be harmless on a provider that was never given a file.
  provider.DisplayTopic();
  EXPECT_TRUE(HelpWindows().empty());
  provider.CloseAll();
}

TEST_F(HelpWindowTest, ShowsTheDefaultTopicBesideTheContents) {
  Display();
  QWidget* window = HelpWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowTitle(), "MIRELTA Application Loader Help");

  QTextBrowser* browser = Browser();
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->source(), GuideHome);
  EXPECT_EQ(browser->documentTitle(), "MIRELTA Application Loader");

  // Reads the same file a second time, independently of the provider, to have the expected tree at
  // hand.
  ChmFile file;
  ASSERT_TRUE(file.Open(GUIDE_CHM));
  const std::vector<ChmContentsEntry> contents = file.Contents();
  QTreeWidget* tree = Contents();
  ASSERT_NE(tree, nullptr);
  // Fatal, because the loop below indexes `contents` by the tree's row count.
  ASSERT_EQ(tree->topLevelItemCount(), static_cast<int>(contents.size()));
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    EXPECT_EQ(tree->topLevelItem(i)->text(0).toStdString(), contents[i].Name);
    EXPECT_EQ(tree->topLevelItem(i)->childCount(), static_cast<int>(contents[i].Children.size()));
  }
  // The first entry leads to index.html, the default topic, so it has to be current before the
  // user clicks anything.
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
}

// The page's stylesheet and picture come out of the help file too.
TEST_F(HelpWindowTest, PageUsesItsStylesheetAndPicture) {
  Display();
  QTextDocument* document = Browser()->document();
  // Without the stylesheet a heading has no colour of its own.
  EXPECT_NE(document->begin().charFormat().foreground().style(), Qt::NoBrush);

  bool sawPicture = false;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFormat format = it.fragment().charFormat();
      if (!format.isImageFormat()) continue;
      sawPicture = true;
      // Asks the document for the image under the name the page uses; a null result means that it
      // could not be loaded.
      const QVariant image =
          document->resource(QTextDocument::ImageResource, QUrl(format.toImageFormat().name()));
      EXPECT_FALSE(image.isNull()) << format.toImageFormat().name().toStdString();
    }
  }
  // Without this, a page that lost its picture would pass the loop with nothing checked.
  EXPECT_TRUE(sawPicture);
}

TEST_F(HelpWindowTest, WindowTitleIsHelpWhenTheFileHasNone) {
  // Replaces the guide that SetUp loaded, before a window is open.
  ASSERT_TRUE(Provider.Initialize(FALLBACK_CHM));
  Display();
  EXPECT_EQ(HelpWindow()->windowTitle(), "Help");
  EXPECT_EQ(Browser()->source(), QUrl("chm:/first.html"));
  EXPECT_EQ(Browser()->documentTitle(), "First");
}

TEST_F(HelpWindowTest, ContentsEntriesOpenTheirPages) {
  Display();
  // The cases share one window, so each click starts from the page of the case before. "Cannot
  // find MIRELTA" is a nested entry: its URL carries an anchor, while the title remains that of
  // the whole page.
  const struct {
    const char* Entry;
    const char* Url;
    const char* Title;
  } cases[] = {
      {"Messages and what to do", "chm:/messages.html", "Messages and what to do"},
      {"Device access on Linux", "chm:/linux-permissions.html", "Device access on Linux"},
      {"Cannot find MIRELTA", "chm:/messages.html#cannot-find", "Messages and what to do"},
      {"MIRELTA Application Loader", "chm:/index.html", "MIRELTA Application Loader"},
  };
  for (const auto& c : cases) {
    ClickEntry(Contents(), c.Entry);
    EXPECT_EQ(Browser()->source(), QUrl(c.Url)) << c.Entry;
    EXPECT_EQ(Browser()->documentTitle(), c.Title) << c.Entry;
    ASSERT_NE(Contents()->currentItem(), nullptr);
    EXPECT_EQ(Contents()->currentItem()->text(0), c.Entry);
  }
}

TEST_F(HelpWindowTest, ArrowKeysInTheContentsOpenPages) {
  Display();
  QTreeWidget* tree = Contents();
  tree->setFocus();
  // The first entry is current after Display, so one press reaches the second page. The next press
  // moves to the following visible row, whose entry names an anchor on that same page.
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_EQ(Browser()->source(), QUrl("chm:/getting-started.html"));
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_EQ(Browser()->source(), QUrl("chm:/getting-started.html#choose"));
}

// Clicking the entry of the anchor shown brings the anchor back into view, without a second
// step in the history.
TEST_F(HelpWindowTest, ClickingTheCurrentAnchorAgainScrollsBackToIt) {
  Display();
  ClickEntry(Contents(), "Download Verify Fail");
  const int anchorPosition = Browser()->verticalScrollBar()->value();
  // At position 0 the anchor would already be in view at the top, and scrolling back to it would
  // prove nothing.
  ASSERT_GT(anchorPosition, 0);
  Browser()->verticalScrollBar()->setValue(0);
  // The entry is already current, so the tree reports no change of current item; the window has to
  // react to the click itself.
  ClickEntry(Contents(), "Download Verify Fail");
  EXPECT_EQ(Browser()->verticalScrollBar()->value(), anchorPosition);
  // A single Back must reach the start page. Had the second click added a history step, it would
  // stop at the messages page.
  Part<QToolButton>(HelpWindow(), ChmHelpProvider::BackName)->click();
  EXPECT_EQ(Browser()->source(), GuideHome);
}

// Relative links, with and without an anchor, lead to their page; the contents follow along,
// and Back returns.
TEST_F(HelpWindowTest, LinksBetweenPagesAreFollowed) {
  Display();
  const struct {
    const char* From;
    const char* Href;
    const char* Url;
    const char* Entry;
  } cases[] = {
      {"chm:/index.html", "getting-started.html", "chm:/getting-started.html", "Getting started"},
      {"chm:/progress.html", "messages.html#verify-fail", "chm:/messages.html#verify-fail",
       "Download Verify Fail"},
      {"chm:/messages.html", "linux-permissions.html", "chm:/linux-permissions.html",
       "Device access on Linux"},
  };
  for (const auto& c : cases) {
    // Goes to the page directly, without the tree, which also makes it the history step that Back
    // returns to below.
    Browser()->setSource(QUrl(c.From));
    ASSERT_EQ(Browser()->source(), QUrl(c.From));
    ClickLink(Browser(), c.Href);
    EXPECT_EQ(Browser()->source(), QUrl(c.Url)) << c.Href;
    ASSERT_NE(Contents()->currentItem(), nullptr) << c.Href;
    EXPECT_EQ(Contents()->currentItem()->text(0), c.Entry);

    auto* back = Part<QToolButton>(HelpWindow(), ChmHelpProvider::BackName);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->isEnabled());
    back->click();
    EXPECT_EQ(Browser()->source(), QUrl(c.From)) << c.Href;
  }
}

TEST_F(HelpWindowTest, AnAnchorNearTheEndScrollsThePage) {
  Display();
  Browser()->setSource(QUrl("chm:/progress.html"));
  ClickLink(Browser(), "messages.html#verify-fail");
  QApplication::processEvents();
  EXPECT_GT(Browser()->verticalScrollBar()->value(), 0);
}

TEST_F(HelpWindowTest, DisplayingAgainRaisesTheSameWindowWhereTheUserLeftIt) {
  Display();
  QWidget* first = HelpWindow();
  ClickEntry(Contents(), "Messages and what to do");
  // The second call must keep the page chosen above and not go back to the default topic; Home is
  // what leads there.
  Display();
  EXPECT_EQ(HelpWindows().size(), 1u);
  EXPECT_EQ(HelpWindow(), first);
  EXPECT_EQ(Browser()->source(), QUrl("chm:/messages.html"));
  auto* home = Part<QToolButton>(HelpWindow(), ChmHelpProvider::HomeName);
  ASSERT_NE(home, nullptr);
  home->click();
  EXPECT_EQ(Browser()->source(), GuideHome);
}

TEST_F(HelpWindowTest, CloseAllClosesTheWindow) {
  Display();
  Provider.CloseAll();
  EXPECT_TRUE(HelpWindows().empty());
  // A second call with no window left must do nothing.
  Provider.CloseAll();

  // After that, and after the user closed it, the next call opens a fresh one.
  for (int round = 0; round < 2; ++round) {
    Display();
    // The fresh window starts at the default topic, although the one closed in the first round was
    // left at another page.
    EXPECT_EQ(Browser()->source(), GuideHome);
    ClickEntry(Contents(), "Messages and what to do");
    HelpWindow()->close();
    // A deletion deferred at close waits for an event loop, which this test does not run.
    // Delivering it here destroys the window, which HelpWindows would otherwise still list.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(HelpWindows().empty());
  }
}

TEST_F(HelpWindowTest, AnotherFileOrTheProvidersEndClosesTheWindow) {
  Display();
  ASSERT_TRUE(Provider.Initialize(FALLBACK_CHM));
  EXPECT_TRUE(HelpWindows().empty());
  {
    ChmHelpProvider other;
    ASSERT_TRUE(other.Initialize(GUIDE_CHM));
    other.DisplayTopic();
    // Exactly one, because Initialize above already closed the first provider's window. The end of
    // this scope destroys `other`, which has to take its window along without a CloseAll.
    EXPECT_EQ(HelpWindows().size(), 1u);
  }
  EXPECT_TRUE(HelpWindows().empty());
}

}  // namespace
