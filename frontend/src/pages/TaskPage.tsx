// The task page: remembers the task as the user's last one; the chat comes later.
import { useEffect } from "react";
import { useParams } from "react-router";
import { useAuth } from "../app/auth";
import { useOutputPane } from "../app/outputPane";
import { writeItem } from "../lib/storage";

export const lastTaskKey = (userId: string) => `kavro:last-task:${userId}`;

export default function TaskPage() {
  const { id = "" } = useParams();
  const { user } = useAuth();
  const pane = useOutputPane();
  const { setContent } = pane;
  useEffect(() => {
    if (user?.id) writeItem(lastTaskKey(user.id), id);
  }, [user?.id, id]);
  useEffect(() => {
    setContent(<p className="output-pane-note">任务产出会显示在这里。</p>, `task:${id}`);
    return () => setContent(null);
  }, [id, setContent]);
  return (
    <section className="page" aria-label="任务">
      <h1>任务</h1>
      <p>与 AI 员工的对话会显示在这里。</p>
    </section>
  );
}
