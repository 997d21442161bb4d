// The frozen report objects of the vault submodule: VaultReport (what a
// build or check saw) and ExportReport (what an export wrote), both of
// module "tessel.mdv".
#pragma once

#include "bridge/type_object.h"
#include "graph/vault/build/vault_report.h"

namespace tessel::py {

extern ClassDef kVaultReportClass;
extern ClassDef kExportReportClass;

// A new VaultReport; `strict` decides whether warnings count against `ok`.
Ref new_vault_report(vault::VaultReport report, bool strict);
Ref new_export_report(vault::ExportReport report);

}  // namespace tessel::py
