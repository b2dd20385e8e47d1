#pragma once

#include "web/iw_app_form.h"
#include "web/iw_control.h"

namespace quorvia::app {

using web::TIWAppForm;
using web::TIWButton;
using web::TIWEdit;

// The calculator page: three fields and twenty buttons at fixed places, each
// button bound to its handler, which runs one calculator operation on the
// fields' texts. The page's whole state is the three Texts; everything else
// is stored settings shared by every instance.
class TQuorvia : public TIWAppForm {
 public:
  TQuorvia();

  // Declared in this order; the page shows them in TabOrder order.
  TIWButton IWButton1;
  TIWEdit IWEdit1;
  TIWEdit IWEdit2;
  TIWEdit IWEdit3;
  TIWButton IWButton3;
  TIWButton IWButton4;
  TIWButton IWButton5;
  TIWButton IWButton6;
  TIWButton IWButton7;
  TIWButton IWButton8;
  TIWButton IWButton9;
  TIWButton IWButton10;
  TIWButton IWButton11;
  TIWButton IWButton12;
  TIWButton IWButton2;
  TIWButton IWButton13;
  TIWButton IWButton14;
  TIWButton IWButton15;
  TIWButton IWButton16;
  TIWButton IWButton17;
  TIWButton IWButton18;
  TIWButton IWButton19;
  TIWButton IWButton20;

  // Each throws the operation's CalcFault, having written nothing.
  void IWButton1Click(TIWButton& Sender);   // "+"
  void IWButton2Click(TIWButton& Sender);   // "-"
  void IWButton3Click(TIWButton& Sender);   // "*"
  void IWButton4Click(TIWButton& Sender);   // "/"
  void IWButton5Click(TIWButton& Sender);   // "Sqr"
  void IWButton6Click(TIWButton& Sender);   // "Sqrt"
  void IWButton7Click(TIWButton& Sender);   // "Fact"
  void IWButton8Click(TIWButton& Sender);   // "Div"
  void IWButton9Click(TIWButton& Sender);   // "Mod"
  void IWButton10Click(TIWButton& Sender);  // "Ln"
  void IWButton11Click(TIWButton& Sender);  // "SqrX"
  void IWButton12Click(TIWButton& Sender);  // "Exp"
  void IWButton13Click(TIWButton& Sender);  // "Sin"
  void IWButton14Click(TIWButton& Sender);  // "Cos"
  void IWButton15Click(TIWButton& Sender);  // "Tg"
  void IWButton16Click(TIWButton& Sender);  // "Ctg"
  void IWButton17Click(TIWButton& Sender);  // "Sum"
  void IWButton18Click(TIWButton& Sender);  // "Log10"
  void IWButton19Click(TIWButton& Sender);  // "Pi"
  void IWButton20Click(TIWButton& Sender);  // "Clear"

 protected:
  // A CalcFault's message whole, NULs of a quoted text included.
  std::string fault_text(const std::exception& fault) const override;
  // A CalcFault's kind by its class name, e.g. "EZeroDivide".
  std::string_view fault_kind(const std::exception& fault) const override;
};

}  // namespace quorvia::app
