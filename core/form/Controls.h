#pragma once
// The window's controls as plain objects. The download control changes only these; a front end
// (the Qt window, or none under a console) observes them and draws what they say.

#include <algorithm>
#include <string>
#include <utility>

class TControl;

class ControlObserver {
 public:
  virtual ~ControlObserver() = default;
  // A property of `control` changed; draw it.
  virtual void ControlChanged(TControl& control) = 0;
  // Repaint `control` now, even though the event loop is not running.
  virtual void ControlRefresh(TControl& /*control*/) {}
};

enum TControlKind { ckButton, ckLabel, ckProgressBar };

struct ControlDesign {
  std::string Caption;
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  int TabOrder = -1;  // -1: not in the tab order
  bool Visible = false;
};

class TControl {
 public:
  TControl(TControlKind kind, std::string name, ControlDesign design)
      : Kind(kind), Name(std::move(name)), Design(std::move(design)) {}
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl() = default;

  const TControlKind Kind;
  const std::string Name;

  bool Visible() const { return Design.Visible; }
  void SetVisible(bool visible) { Update(Design.Visible, visible); }
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }

  const std::string& Caption() const { return Design.Caption; }

  int Left() const { return Design.Left; }
  void SetLeft(int left) { Update(Design.Left, left); }
  int Width() const { return Design.Width; }
  void SetWidth(int width) { Update(Design.Width, width); }
  int Top() const { return Design.Top; }
  int Height() const { return Design.Height; }
  int TabOrder() const { return Design.TabOrder; }

  void Refresh() {
    if (Observer) Observer->ControlRefresh(*this);
  }
  void SetObserver(ControlObserver* observer) { Observer = observer; }

 protected:
  template <typename T, typename V>
  void Update(T& field, V&& value) {
    if (field == value) return;
    field = std::forward<V>(value);
    if (Observer) Observer->ControlChanged(*this);
  }

 private:
  ControlDesign Design;
  ControlObserver* Observer = nullptr;
};

class TButton : public TControl {
 public:
  TButton(std::string name, ControlDesign design)
      : TControl(ckButton, std::move(name), std::move(design)) {}
};

// Labels size themselves to their text: a front end that measures text sets the real width.
class TLabel : public TControl {
 public:
  TLabel(std::string name, ControlDesign design)
      : TControl(ckLabel, std::move(name), std::move(design)) {}
};

class TProgressBar : public TControl {
 public:
  static constexpr int Min = 0;
  static constexpr int Max = 100;

  TProgressBar(std::string name, ControlDesign design)
      : TControl(ckProgressBar, std::move(name), std::move(design)) {}

  int Position() const { return CurrentPosition; }
  void SetPosition(int position) { Update(CurrentPosition, std::clamp(position, Min, Max)); }

 private:
  int CurrentPosition = Min;
};

struct TTimer {
  int Interval = 1000;
  bool Enabled = true;
};

struct TOpenDialog {
  std::string Filter;  // "Description|pattern|Description|pattern", the first preselected
  std::string FileName;
};
