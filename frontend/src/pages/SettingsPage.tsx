// The settings page: a menu of sections by group and the chosen section.
import { Fragment, useCallback, useEffect, useState } from "react";
import { useLocation } from "react-router";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { isDesktop } from "../lib/bridge";
import { ApiError } from "../lib/errors";
import { useCachedQuery } from "../lib/queryCache";
import { PlatformAccountsSection } from "./settings/accounts";
import { type SectionId, sectionFrom, visibleSections } from "./settings/model";
import { OEM_KEY, type OemOverview, OemSection } from "./settings/oem";
import { AboutSection, AccountSection, CacheSection, GeneralSection, LocalSection, NotificationsSection } from "./settings/sections";
import { SubaccountsSection } from "./settings/subaccounts";
import "./settings/settings.css";

export default function SettingsPage() {
  const { user } = useAuth();
  const location = useLocation();
  const subaccount = Boolean(user?.parent_user_id);
  const [forbidden, setForbidden] = useState(false);
  const oem = useCachedQuery<OemOverview>(subaccount ? null : OEM_KEY, () => api.workspaceBrand.get() as Promise<OemOverview>, {
    onError: (err) => err instanceof ApiError && err.status === 403 && setForbidden(true),
  });
  const reloadOem = useCallback(() => void oem.refresh(), [oem.refresh]); // eslint-disable-line react-hooks/exhaustive-deps
  const visible = visibleSections({ desktop: isDesktop(), subaccount, brandLoaded: !!oem.data && !forbidden });
  const asked = sectionFrom(location.state, visible);
  const [chosen, setChosen] = useState<SectionId | null>(null);
  useEffect(() => setChosen(null), [location.key]);
  const section = visible.find((s) => s.id === (chosen ?? asked)) ?? visible[0];

  let groups: string[] = [];
  return (
    <div className="settings-page">
      <nav className="settings-menu" aria-label="设置分区">
        {visible.map((s) => {
          const head = s.group && !groups.includes(s.group);
          if (head) groups = [...groups, s.group];
          return (
            <Fragment key={s.id}>
              {head && <h4 className="settings-group">{s.group}</h4>}
              {!s.group && <hr className="settings-divider" />}
              <button type="button" aria-current={s.id === section.id ? "page" : undefined} onClick={() => setChosen(s.id)}>
                {s.label}
              </button>
            </Fragment>
          );
        })}
      </nav>
      <main className="settings-content">
        <h2 className="settings-title">{section.label}</h2>
        {section.id === "general" && <GeneralSection />}
        {section.id === "account" && <AccountSection />}
        {section.id === "notifications" && <NotificationsSection />}
        {section.id === "local" && <LocalSection />}
        {section.id === "cache" && <CacheSection />}
        {section.id === "security" && <SubaccountsSection />}
        {section.id === "oem" && oem.data && <OemSection overview={oem.data} reload={reloadOem} />}
        {section.id === "platform-accounts" && <PlatformAccountsSection />}
        {section.id === "about" && <AboutSection />}
      </main>
    </div>
  );
}
