/*
 * The template folder is worked out at run time, from the folder of the executable.
 */
#include "web/server_controller_base.h"

#include "web/executable_path.h"

namespace quorvia::web {

TIWServerControllerBase::TIWServerControllerBase()
    : TemplateDir(executable_folder() + "Templates/") {}

TIWServerControllerBase::~TIWServerControllerBase() = default;

}  // namespace quorvia::web
