// The signed-in landing page: a placeholder until the shell and the task pages exist.
import { useAuth } from "../app/auth";
import { Button } from "../ui/Busy";

export default function HomePage() {
  const { user, logout } = useAuth();
  const name = user?.display_name || user?.username || user?.phone || "用户";
  return (
    <section className="home" aria-label="首页">
      <h1>Kavro</h1>
      <p>{name}</p>
      <Button variant="outline" onClick={logout}>
        退出登录
      </Button>
    </section>
  );
}
