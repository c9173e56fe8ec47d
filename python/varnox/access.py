"""Whether the current user may open a device, and what to do if not."""
from __future__ import annotations

import grp
import os
import pwd
import stat
from dataclasses import dataclass
from typing import FrozenSet, Optional


@dataclass(frozen=True)
class Identity:
    uid: int
    user: str
    session_gids: FrozenSet[int]  # the groups this login session has
    member_gids: FrozenSet[int]   # the groups the user database gives the user now


def current_identity() -> Identity:
    uid = os.getuid()
    try:
        entry = pwd.getpwuid(uid)
        user, primary = entry.pw_name, entry.pw_gid
    except KeyError:
        user, primary = str(uid), os.getgid()
    members = {primary} | {g.gr_gid for g in grp.getgrall() if user in g.gr_mem}
    return Identity(uid, user, frozenset(os.getgroups()) | {os.getegid()}, frozenset(members))


def group_name(gid: int) -> str:
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


@dataclass(frozen=True)
class Access:
    allowed: bool
    problem: Optional[str] = None
    advice: Optional[str] = None


_READ_WRITE = {"owner": stat.S_IRUSR | stat.S_IWUSR, "group": stat.S_IRGRP | stat.S_IWGRP,
               "other": stat.S_IROTH | stat.S_IWOTH}


def judge(mode: int, owner: int, group: int, group_label: str, who: Identity) -> Access:
    """What the permission bits of a device mean for a user."""
    def grants(cls: str) -> bool:
        return mode & _READ_WRITE[cls] == _READ_WRITE[cls]

    if who.uid == 0:
        return Access(True)
    if who.uid == owner:
        allowed = grants("owner")
    elif group in who.session_gids:
        allowed = grants("group")
    else:
        allowed = grants("other")
    if allowed:
        return Access(True)
    problem = "%s may not read and write it (owner %s, group %s, mode %s)" % (
        who.user, _user_name(owner), group_label, stat.filemode(mode)[1:])
    if not grants("group") or group == 0:
        return Access(False, problem, "only its owner may use it: give it a group of users "
                                      "with a udev rule (GROUP=\"dialout\", MODE=\"0660\")")
    if group in who.member_gids:
        return Access(False, problem, "%s is in the group %s, but this login session started before: "
                                      "log out and in again (or run: newgrp %s)" % (who.user, group_label, group_label))
    return Access(False, problem, "join the group %s (sudo usermod -aG %s %s), then log out and in again: "
                                  "the new group counts from the next login" % (group_label, group_label, who.user))


def _user_name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def check(device: str, who: Optional[Identity] = None) -> Access:
    """May this process open the device for reading and writing?"""
    st = os.stat(device)
    verdict = judge(st.st_mode, st.st_uid, st.st_gid, group_name(st.st_gid), who or current_identity())
    if who is None and verdict.allowed != os.access(device, os.R_OK | os.W_OK):
        # Access lists or a security module decide otherwise than the bits.
        if os.access(device, os.R_OK | os.W_OK):
            return Access(True)
        return Access(False, "the system refuses this user read and write access",
                      "check its access list (getfacl %s)" % device)
    return verdict
