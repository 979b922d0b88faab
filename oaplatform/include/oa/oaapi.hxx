#pragma once
// The manager API of the platform stand-in, in one include.
#include "oa/DpIdentifier.hxx"
#include "oa/ErrHdl.hxx"
#include "oa/Manager.hxx"
#include "oa/ManagerIdentifier.hxx"
#include "oa/Messages.hxx"
#include "oa/Resources.hxx"
#include "oa/Variable.hxx"
#include "oa/WaitForAnswer.hxx"
