// Whether the signed-in user may do something: the user record's `permissions`
// list when the service sends one, else everything (a main account).
import type { User } from "../api/types";

export function hasPermission(user: User | null | undefined, permission: string): boolean {
  if (!user) return false;
  const list = user.permissions;
  return Array.isArray(list) ? list.includes(permission) : true;
}
