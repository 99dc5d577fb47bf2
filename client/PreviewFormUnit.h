// The preview window: a plain form that each received form stream refills.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "ComponentClasses.h"

class TPreviewForm : public QWidget, public TRootComponent {
  Q_OBJECT
 public:
  explicit TPreviewForm(QWidget* parent = nullptr);
  ~TPreviewForm() override;

  // Frees every component read from a stream, last first.
  void Clear();
  // Brings back the window's own settings (caption, size, colours) before another form is read.
  void ResetDesign();
  void BeginUpdate();
  void EndUpdate();

  // Places the read components as their designer did, inside the window's current size.
  void ArrangeComponents();

  int ComponentCount() const;
  QSize DesignClientSize() const { return FDesignClientSize; }
  void SetDesignClientSize(const QSize& size);

  // The size the window takes for a client area of `client_size`.
  QSize WindowSize(const QSize& client_size) const;

  QObject* RootInstance() override { return this; }
  const TComponentClass& RootClass() const override;
  QWidget* RootContainer() override { return this; }
  void InsertComponent(QObject* component) override;

 protected:
  // Closing the window only hides it; the next form stream shows it again.
  void closeEvent(QCloseEvent* event) override;

 private:
  std::vector<QPointer<QObject>> FComponents;
  QSize FDesignClientSize;
};

struct TLoadResult {
  bool FLoaded = false;  // false: the stream was refused and the window left as it was
  std::string FError;
};

// Reads `stream` into the preview window and shows it. A missing stream shows the window as it
// is. A stream that is not well formed is refused with a clear error before anything changes, so
// the window keeps the form it showed. Components of classes the client does not have become
// placeholder frames named after the missing class; event handlers are never bound.
TLoadResult LoadFormStream(TPreviewForm& preview, const std::optional<std::string>& stream);
