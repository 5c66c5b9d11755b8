#pragma once
// The settings screen: the server's base URL, the branch and the stock cost centre, saved to the
// settings file and handed to the data module at once. Settings locked by a system-wide file are
// shown and not changed: the screen says so and refuses codes and saving.

#include "shell/uFrmPadrao.h"

class QLabel;

namespace Ui { class TFormConfiguracoes; }

class TFormConfiguracoes : public TFormPadrao {
    Q_OBJECT
public:
    TFormConfiguracoes();
    ~TFormConfiguracoes() override;

    void FormCreate(QObject* Sender) override;
    void BtnSalvarClick(QObject* Sender);

    // A scanned settings code fills the three fields once checked; one the collector could not
    // use fills nothing and a box says why. Any other scan is typed as it came.
    bool wantsBurst(QWidget* focus) const override;
    bool takeBurst(const QString& text, bool enterEnded) override;

private:
    std::unique_ptr<Ui::TFormConfiguracoes> ui_;
    QLabel* lbBloqueio_ = nullptr;
};
