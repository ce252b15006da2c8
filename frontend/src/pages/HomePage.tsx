// The start page: a placeholder until the signed-in pages exist.
export default function HomePage() {
  return (
    <section className="home" aria-label="首页">
      <h1>Kavro</h1>
    </section>
  );
}
